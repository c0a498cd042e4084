#pragma once
// Console reporter that also remembers each benchmark's time, so that a run can print how a measured
// benchmark compares with its baseline measured in the same process.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            // Keyed by the full name and by the bare function name, so options such as
            // MinTime or UseRealTime do not have to be repeated by the caller.
            times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratio(const char* label, const std::string& measured, const std::string& baseline) const {
        auto m = times_.find(measured);
        auto b = times_.find(baseline);
        if (m == times_.end() || b == times_.end() || b->second <= 0) return;
        std::printf("ratio %s: %.2f (%s / %s)\n", label, m->second / b->second, measured.c_str(), baseline.c_str());
    }

private:
    std::map<std::string, double> times_;
};
