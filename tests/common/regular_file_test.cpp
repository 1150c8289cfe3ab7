// Files the program keeps are read whole, without blocking on what is put in their place.

#include "common/regular_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace x10 {
namespace {

class RegularFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so pattern then names the directory it made.
        char pattern[] = "/tmp/x10-regular-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(RegularFileTest, ReadsWholeFilesAndRefusesWhatWouldBlockOrIsTooLarge)
{
    // Each stream is a temporary, so the file is written and closed by the end of the statement;
    // the next line makes an empty file.
    std::ofstream(path("ten")) << "0123456789";
    std::ofstream(path("empty"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
    using Kind = RegularFileReading::Kind;
    // The limit is inclusive: ten bytes are read with most 10 and refused with 9. A Missing
    // reading has an empty problem.
    const struct {
        std::string file;
        size_t most;
        Kind kind;
        std::string bytesOrProblem;
    } cases[] = {
        {path("ten"), 10, Kind::Read, "0123456789"},
        {path("empty"), 10, Kind::Read, ""},
        {path("ten"), 9, Kind::Refused, "is larger than 9 bytes"},
        // Opened for reading, a FIFO waits for a writer: refused at once instead.
        {path("fifo"), 10, Kind::Refused, "is not a regular file"},
        {path("folder"), 10, Kind::Refused, "is not a regular file"},
        {"/dev/zero", 10, Kind::Refused, "is not a regular file"},
        {path("absent"), 10, Kind::Missing, ""},
    };
    for (const auto& c : cases) {
        const RegularFileReading reading = ReadRegularFile(c.file, c.most);
        EXPECT_EQ(reading.kind, c.kind) << c.file;
        // The bytes are compared for a Read case and the problem text for every other case.
        EXPECT_EQ(c.kind == Kind::Read ? reading.bytes : reading.problem, c.bytesOrProblem) << c.file;
    }
    // NotARegularFile names a problem only for a path that exists and is not a regular file; a
    // regular file and a missing path both give nullopt.
    EXPECT_EQ(NotARegularFile(path("fifo")), "is not a regular file");
    EXPECT_EQ(NotARegularFile(path("ten")), std::nullopt);
    EXPECT_EQ(NotARegularFile(path("absent")), std::nullopt);
}

}  // namespace
}  // namespace x10
