/*
 * Tests EventLog against real files in a temporary directory. The cases cover line formatting,
 * silence until SetActive, Clear's rotation and private file mode, escaping of control bytes,
 * refusal to follow symbolic links, rotation at a size limit, entries held back while the file
 * cannot be written, the per-second flood limit, and whole lines under concurrent writers. Every
 * log but the concurrent one takes its wall time from a fixed std::tm, so expected lines can be
 * spelled out exactly. Tests that touch the rate limit also replace the steady clock with one they
 * step by hand. Each log is used in the same order: construct, SetActive(true), Clear(), then
 * AddLogEntry.
 */
#include "app/event_log.h"
#include "common/errors.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace x10 {
namespace {

// Builds a broken-down time on one fixed day. tm_year counts from 1900 and tm_mon from zero, which
// is how these fields give the day stamp the expected lines carry.
std::tm at(int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 12;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return tm;
}

std::string readFile(const std::string& path)
{
    // Binary mode keeps the CRLF line ends, so the bytes can be compared exactly.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class EventLogTest : public ::testing::Test {
protected:
    // Every file lives inside the temporary directory, which is removed with the fixture.
    std::string path(const char* name = "x10halvorine.log") const { return dir_.filePath(name).toStdString(); }

    QTemporaryDir dir_;
    // The wall time every fixture log reports. Passing it as a lambda keeps all entries on one
    // stamp, whenever they are written.
    std::tm now_ = at(20, 15, 7);
};

TEST_F(EventLogTest, LineFormat)
{
    // The C locale's short date and time.
    EXPECT_EQ(EventLog::FormatLine(at(20, 15, 7), "  INIT ", "X10Halvorine [STARTING]"),
              "[12/12/26 20:15:07]  INIT >X10Halvorine [STARTING]");
    // At exactly midnight the time part, and the space before it, are dropped. The next case shows
    // that one second later they return.
    EXPECT_EQ(EventLog::FormatLine(at(0, 0, 0), "FINISH ", "at midnight"), "[12/12/26]FINISH >at midnight");
    EXPECT_EQ(EventLog::FormatLine(at(0, 0, 1), "T", "d"), "[12/12/26 00:00:01]T>d");
    // A '>' in the tag is doubled, which keeps the single '>' separator unambiguous. A '>' in the
    // description is left as it is.
    EXPECT_EQ(EventLog::FormatLine(at(1, 2, 3), "a>b>", "c>d"), "[12/12/26 01:02:03]a>>b>>>c>d");
}

TEST_F(EventLogTest, InactiveLogWritesNothing)
{
    // The log is never set active, so adding an entry must not even create the file.
    EventLog log(path(), [this] { return now_; });
    log.AddLogEntry("T", "dropped");
    EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(EventLogTest, ClearBeginsAnEmptyPrivateFileAndKeepsThePreviousRun)
{
    {
        std::ofstream old(path());
        old << "an earlier run\r\n";
    }
    {
        std::ofstream older(path("x10halvorine.log.1"));
        older << "the run before that\r\n";
    }
    EventLog log(path(), [this] { return now_; });
    log.SetActive(true);
    // Clear moves each existing file one number up, so the old .1 becomes .2 and the current file
    // becomes .1. It then starts an empty current file with owner-only permissions.
    log.Clear();
    EXPECT_EQ(std::filesystem::file_size(path()), 0u);
    EXPECT_EQ(readFile(path("x10halvorine.log.1")), "an earlier run\r\n");
    EXPECT_EQ(readFile(path("x10halvorine.log.2")), "the run before that\r\n");
    struct stat info{};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    log.AddLogEntry("  INIT ", "one");
    log.AddLogEntry(" ERROR", "two");
    // Entries are appended in call order, each ending in CRLF.
    EXPECT_EQ(readFile(path()), "[12/12/26 20:15:07]  INIT >one\r\n[12/12/26 20:15:07] ERROR>two\r\n");
}

TEST_F(EventLogTest, ControlBytesFromClientsCannotForgeLines)
{
    EventLog log(path(), [this] { return now_; });
    log.SetActive(true);
    log.Clear();
    // CR, LF, ESC and DEL arrive in the description, and together they could make a line that
    // looks like a real exit line.
    log.AddLogEntry("COMMAND", "LIST\r\n[12/12/26 20:15:08]FINISH >X10Halvorine [EXIT]\x1b[2K\x7f");
    // Each control byte is written as \x and two uppercase hex digits, so the entry stays on one
    // line and only the log's own CRLF ends it.
    EXPECT_EQ(readFile(path()), "[12/12/26 20:15:07]COMMAND>LIST\\x0D\\x0A[12/12/26 20:15:08]FINISH >X10Halvorine "
                                "[EXIT]\\x1B[2K\\x7F\r\n");
}

TEST_F(EventLogTest, ASymbolicLinkInTheLogsPlaceIsNeverFollowed)
{
    const std::string victim = path("victim");
    {
        std::ofstream(victim) << "keep me";
    }
    std::filesystem::create_symlink(victim, path());
    EventLog log(path(), [this] { return now_; });
    log.SetActive(true);
    try {
        // Clear must refuse the link rather than truncate or rotate through it. The check on .1
        // below shows that nothing was rotated either.
        log.Clear();
        FAIL() << "followed the link";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Cannot create file \"" + path() + "\". It is a symbolic link, which the log does not follow.");
    }
    EXPECT_TRUE(std::filesystem::is_symlink(path()));
    EXPECT_FALSE(std::filesystem::exists(path("x10halvorine.log.1")));

    // Planted while the program runs: entries do not go through it either.
    std::filesystem::remove(path());
    // With the link gone, Clear creates a real file and one entry is written to it.
    log.Clear();
    log.AddLogEntry("T", "one");
    std::filesystem::remove(path());
    // Swapping in a link after the file exists must still make the next write fail, so the name is
    // checked on every write and not only at Clear. The victim's contents prove nothing went
    // through.
    std::filesystem::create_symlink(victim, path());
    EXPECT_THROW(log.AddLogEntry("T", "two"), Exception);
    EXPECT_EQ(readFile(victim), "keep me");
}

TEST_F(EventLogTest, PastTheSizeLimitTheFilesMoveUpAndANewOneBegins)
{
    EventLog log(path(), [this] { return now_; });
    // Each line here is 39 bytes: 19 for the stamp, 2 for "T>", 16 for the description and 2 for
    // CRLF.
    log.SetSizeLimit(300);
    log.SetActive(true);
    log.Clear();
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
        const std::string description = "entry number " + std::to_string(100 + i);
        log.AddLogEntry("T", description);
        lines.push_back("[12/12/26 20:15:07]T>" + description + "\r\n");
        // The current file stays under 300 bytes after every entry, because the entry that crosses
        // the limit is moved away at once.
        EXPECT_LT(std::filesystem::file_size(path()), 300u) << i;
    }
    // The file and the five before it, and nothing older: the newest entries, whole and in order.
    EXPECT_FALSE(std::filesystem::exists(path("x10halvorine.log.6")));
    std::string kept;
    for (int n = EventLog::kKeptFiles; n >= 1; --n)
        kept += readFile(path(("x10halvorine.log." + std::to_string(n)).c_str()));
    kept += readFile(path());
    const size_t length = lines[0].size();
    // A ceiling division: (300 + 38) / 39 = 8. Eight entries reach 312 bytes, the first count over
    // 300, so each rotated file holds exactly 8 lines.
    const size_t perFile = (300 + length - 1) / length;  // the entry that passes the limit is the last
    ASSERT_EQ(kept.size() % length, 0u);
    const size_t count = kept.size() / length;
    // Every rotated file is full, so at least kKeptFiles times 8 entries survive. Fewer than all
    // 100 remain, because the oldest were dropped.
    EXPECT_GE(count, EventLog::kKeptFiles * perFile);
    EXPECT_LT(count, lines.size()) << "the oldest went";
    std::string expected;
    // The surviving text must be exactly the last count lines, whole and in order.
    for (size_t i = lines.size() - count; i < lines.size(); ++i)
        expected += lines[i];
    EXPECT_EQ(kept, expected);
    for (int n = 1; n <= EventLog::kKeptFiles; ++n)
        EXPECT_EQ(std::filesystem::file_size(path(("x10halvorine.log." + std::to_string(n)).c_str())), perFile * length) << n;
}

TEST_F(EventLogTest, EntryThatCannotBeWrittenGoesOutWithTheNextOne)
{
    const std::string file = path();
    EventLog log(file, [this] { return now_; });
    std::vector<std::string> reports;
    log.SetWriteStateReporter([&](const std::string& message) { reports.push_back(message); });
    log.SetActive(true);
    log.Clear();
    log.AddLogEntry("T", "first");

    // Something else holds the name: the file cannot be opened.
    std::filesystem::remove(file);
    // A directory under the log's name makes every open fail.
    std::filesystem::create_directory(file);
    for (const char* entry : {"second", "again"}) {
        try {
            log.AddLogEntry("T", entry);
            FAIL() << "no error";
        } catch (const Exception& e) {
            // Each failed entry throws, and the message starts with the file name. Only that
            // prefix is checked, because the system's reason that follows it varies.
            EXPECT_EQ(e.message().rfind("Cannot create file \"" + file + "\". ", 0), 0u) << e.message();
        }
    }
    // Reported once, not once an entry.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("Cannot create file \"" + file + "\". ", 0), 0u) << reports[0];
    std::filesystem::remove(file);
    {
        std::ofstream restored(file, std::ios::binary);
        restored << "[12/12/26 20:15:07]T>first\r\n";
    }
    // Once the file can be opened again, the held-back entries go out ahead of the new one, in
    // order. The reporter then hears one more message saying the log is written again.
    log.AddLogEntry("T", "third");
    EXPECT_EQ(readFile(file), "[12/12/26 20:15:07]T>first\r\n[12/12/26 20:15:07]T>second\r\n"
                              "[12/12/26 20:15:07]T>again\r\n[12/12/26 20:15:07]T>third\r\n");
    EXPECT_EQ(reports, (std::vector<std::string>{reports[0], "The log \"" + file + "\" is written again"}));
}

TEST_F(EventLogTest, WhatWaitsForAFileThatCannotBeWrittenStaysBoundedAndTheRestIsCounted)
{
    const std::string file = path();
    EventLog log(file, [this] { return now_; });
    auto second = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The rate clock stays on one second until the loop below steps it, so each inner loop is one
    // second's worth of entries.
    log.SetRateClock([&] { return second; });
    log.SetActive(true);
    log.Clear();
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);  // as good as a full disk: nothing goes in

    // Twenty seconds of as much as the log takes a second: over a megabyte, were it all kept.
    const std::string entry(90, 'x');
    int tried = 0;
    // 700 lines of 113 bytes (19 for the stamp, 2 for "T>", 90 for the text and 2 for CRLF) make
    // about 79 kB a second, and about 1.6 MB over 20 seconds. Exceptions are expected and ignored,
    // because the file cannot be opened.
    for (int s = 0; s < 20; ++s, second += std::chrono::seconds(1))
        for (int i = 0; i < 700; ++i, ++tried)
            try {
                log.AddLogEntry("T", entry);
            } catch (const Exception&) {
            }

    std::filesystem::remove(file);
    std::ofstream(file).close();
    log.AddLogEntry("  INIT ", "room again");
    const std::string text = readFile(file);
    // What is kept while the file is unwritable is capped at kMaxHeldBack. The extra 1024 bytes
    // leave room for the note and the final entry.
    EXPECT_LE(text.size(), EventLog::kMaxHeldBack + 1024);
    const size_t note = text.find(" log entries left out while the log could not be written");
    ASSERT_NE(note, std::string::npos);
    // The number of dropped entries sits between the last '>' before the note and the note itself.
    const size_t start = text.rfind(">", note) + 1;
    EXPECT_GT(std::stoi(text.substr(start, note - start)), 0) << text.substr(start, 100);
    // The 13 bytes are ">room again" plus CRLF, so the new entry ends the file and follows the
    // note.
    EXPECT_EQ(text.substr(text.size() - 13), ">room again\r\n") << "the gap is said before the next entry";
}

TEST_F(EventLogTest, AFloodIsCutToItsShareOfASecondAndTheRestCounted)
{
    EventLog log(path(), [this] { return now_; });
    auto second = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    log.SetRateClock([&] { return second; });
    log.SetActive(true);
    log.Clear();
    log.AddLogEntry("  INIT ", "before the flood");
    const std::string flood(90, 'x');
    constexpr int kEntries = 2000;
    for (int i = 0; i < kEntries; ++i)
        log.AddLogEntry("T", flood);
    // All 2000 entries arrive within one rate-clock second, so the file cannot exceed one second's
    // byte allowance.
    EXPECT_LE(std::filesystem::file_size(path()), EventLog::kMaxBytesPerSecond);

    second += std::chrono::seconds(1);
    log.AddLogEntry("  INIT ", "after the flood");
    const std::string text = readFile(path());
    int written = 0;
    // The search restarts after each match. Because every line has other bytes between its texts,
    // each written flood entry is counted exactly once.
    for (size_t at = text.find(flood); at != std::string::npos; at = text.find(flood, at + flood.size()))
        ++written;
    EXPECT_GT(written, 100);
    EXPECT_NE(text.find("[12/12/26 20:15:07]  INIT >before the flood\r\n"), std::string::npos);
    // The count line uses the "   LOG" tag. Its number is 2000 minus what was written, so every
    // entry is either written or counted.
    const std::string counted = "[12/12/26 20:15:07]   LOG>" + std::to_string(kEntries - written) +
                                " log entries left out (more than 64 kB a second)\r\n";
    EXPECT_NE(text.find(counted), std::string::npos) << text.substr(text.size() - 300);
    const std::string last = counted + "[12/12/26 20:15:07]  INIT >after the flood\r\n";
    // The count is written only when the next second's first entry arrives, and it comes just
    // before that entry.
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << "the count comes before the next entry";
}

TEST_F(EventLogTest, ConcurrentEntriesStayWhole)
{
    EventLog log(path());
    // Every entry in a second of its own: this is about whole lines, not the flood limit.
    std::atomic<int> seconds{0};
    // The counter is atomic because four threads call the clock at once. Each call moves on a
    // second, so the flood limit never applies.
    log.SetRateClock([&] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(++seconds); });
    log.SetActive(true);
    log.Clear();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i)
                log.AddLogEntry("T" + std::to_string(t), std::string(100, char('a' + t)));
        });
    for (auto& thread : threads)
        thread.join();
    std::istringstream lines(readFile(path()));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // getline splits on LF, so every whole line must still end in CR.
        ASSERT_EQ(line.back(), '\r');
        const size_t gt = line.find('>');
        // The tag is "T" and the thread number, so the character before the first '>' says which
        // thread's 100-letter text must follow.
        const char tag = line[gt - 1];
        EXPECT_EQ(line.substr(gt + 1), std::string(100, char('a' + (tag - '0'))) + "\r");
    }
    // 4 threads times 200 entries: none may be lost or merged into another line.
    EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace x10
