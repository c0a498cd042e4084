#pragma once
// Console reporter that also remembers each benchmark's time, so that a run can print how a measured
// benchmark compares with its baseline measured in the same process.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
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

struct Ratio {
    const char* label;
    std::string measured;
    std::string baseline;
};

// Runs the benchmarks selected on the command line, then prints each ratio. Returns main's status.
inline int run_with_ratios(int argc, char** argv, std::initializer_list<Ratio> ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Ratio& r : ratios) reporter.print_ratio(r.label, r.measured, r.baseline);
    benchmark::Shutdown();
    return 0;
}
