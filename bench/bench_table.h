// One row per figure: what was measured, its value(s) and the target.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace x10bench {

inline void Header()
{
    std::printf("%-44s %14s %14s  %-28s %s\n", "figure", "median/value", "p99/worst", "target", "");
}

inline void Row(const std::string& figure, const std::string& value, const std::string& spread, const std::string& target,
                bool met)
{
    std::printf("%-44s %14s %14s  %-28s %s\n", figure.c_str(), value.c_str(), spread.c_str(), target.c_str(),
                met ? "ok" : "MISSED");
    std::fflush(stdout);
}

inline std::string Us(double micros)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1fus", micros);
    return text;
}

inline double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace x10bench
