// One row per figure: what was measured, its value(s) and the target.
//
// With X10_BENCH_SMOKE set (and not "0") every benchmark runs a few iterations only:
// CI uses that to show that each program still runs to its end and prints all its
// rows. Those figures say nothing, so the rows are not judged then.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace x10bench {

inline bool Smoke()
{
    static const bool smoke = [] {
        const char* value = std::getenv("X10_BENCH_SMOKE");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return smoke;
}

// An iteration count (or a duration): `full` in a measuring run, `smoke` in a smoke run.
template <typename T>
T Count(T full, T smoke)
{
    return Smoke() ? smoke : full;
}

inline void Header()
{
    std::printf("%-44s %14s %14s  %-28s %s\n", "figure", "median/value", "p99/worst", "target", "");
}

inline void Row(const std::string& figure, const std::string& value, const std::string& spread, const std::string& target,
                bool met)
{
    std::printf("%-44s %14s %14s  %-28s %s\n", figure.c_str(), value.c_str(), spread.c_str(), target.c_str(),
                Smoke() ? "(smoke run)" : met ? "ok" : "MISSED");
    std::fflush(stdout);
}

// A measured span in microseconds.
inline double Micros(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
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
