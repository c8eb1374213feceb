// Percentiles of a bench's timings, printed as one line:
// "what  p50 ...  p99 ...  max ...  (n=...)".
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace bench {

struct Stats {
    std::vector<double> values;
    int width = 52; // of the label column
    const char *unit = "us";
    int decimals = 1;

    void Print(const char *what) const
    {
        if (values.empty()) {
            printf("%-*s  no samples\n", width, what);
            return;
        }
        std::vector<double> s = values;
        std::sort(s.begin(), s.end());
        auto at = [&](double q) { return s[std::min(s.size() - 1, static_cast<size_t>(q * s.size()))]; };
        int w = 9 - decimals; // 8.1 for microseconds, 7.2 for milliseconds
        printf("%-*s  p50 %*.*f %s  p99 %*.*f %s  max %*.*f %s  (n=%zu)\n", width, what, w, decimals, at(0.5), unit, w,
               decimals, at(0.99), unit, w, decimals, s.back(), unit, s.size());
    }
};

} // namespace bench
