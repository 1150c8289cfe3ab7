#include "x10/power_line_decoder.h"

#include <gtest/gtest.h>

namespace x10 {
namespace {

using Upload = std::vector<uint8_t>;  // the mask, then the data bytes

std::string describe(const PowerLineReception& r)
{
    return r.address.Text() + " " + FunctionName(r.function) + (r.amount ? " " + std::to_string(*r.amount) : "");
}

// Uploads as the CM11A and the CM15A make them, fed one after the other to one decoder.
TEST(PowerLineDecoder, UploadsBecomeReceptions)
{
    const struct {
        const char* name;
        std::vector<Upload> uploads;
        std::vector<std::string> heard;
    } cases[] = {
        {"on", {{0x02, 0x66, 0x62}}, {"A1 ON"}},
        {"dim", {{0x02, 0x66, 0x64, 0x69}}, {"A1 DIM 50"}},
        // One mask bit per data byte, the dim amount's own included: the final A ON is a
        // function (bit 3), not an address.
        {"dim then on", {{0x0A, 0x66, 0x64, 0x69, 0x62}}, {"A1 DIM 50", "A1 ON"}},
        {"bright amount then address", {{0x0A, 0x66, 0x65, 0xD2, 0x62, 0x6A}, {0x01, 0x63}},
         {"A1 BRIGHT 100", "A1 ON", "A4 OFF"}},
        {"all units off names the house", {{0x01, 0x60}}, {"A ALL UNITS OFF"}},
        {"all lights off names the house, not the last unit", {{0x02, 0x66, 0x62}, {0x01, 0x66}},
         {"A1 ON", "A ALL LIGHTS OFF"}},
        {"status on names the house", {{0x01, 0x6D}}, {"A STATUS ON"}},
        {"two addresses first", {{0x00, 0x66, 0x6A}, {0x01, 0x62}}, {"A1 ON", "A4 ON"}},
        {"a function alone goes to the unit last addressed", {{0x02, 0x66, 0x62}, {0x01, 0x63}},
         {"A1 ON", "A1 OFF"}},
        {"but only in that house", {{0x02, 0x66, 0x62}, {0x01, 0xE3}}, {"A1 ON", "B OFF"}},
        {"nothing addressed yet", {{0x01, 0x63}}, {"A OFF"}},
        {"the house of the function", {{0x02, 0xE6, 0x62}}, {"A1 ON"}},
        {"a dim without its amount is dropped", {{0x02, 0x66, 0x64}}, {}},
        // Twelve addresses before a function: the oldest is dropped, eleven remain.
        {"twelve addresses",
         {{0x00, 0x66, 0x6E, 0x62, 0x6A, 0x61, 0x69, 0x65, 0x6D}, {0x00, 0x67, 0x6F, 0x63, 0x6B}, {0x01, 0x62}},
         {"A2 ON", "A3 ON", "A4 ON", "A5 ON", "A6 ON", "A7 ON", "A8 ON", "A9 ON", "A10 ON", "A11 ON", "A12 ON"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PowerLineDecoder decoder;
        std::vector<std::string> heard;
        for (const Upload& upload : c.uploads)
            for (const auto& r : decoder.Feed(upload[0], upload.data() + 1, upload.size() - 1))
                heard.push_back(describe(r));
        EXPECT_EQ(heard, c.heard);
    }
}

}  // namespace
}  // namespace x10
