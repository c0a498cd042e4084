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
            if (run.run_type != Run::RT_Iteration) continue;
            // Keyed by the full name and by the bare function name, so options such as
            // MinTime or UseRealTime do not have to be repeated by the caller.
            for (const std::string& name : {run.benchmark_name(), run.run_name.function_name}) {
                if (run.error_occurred) failures_[name] = run.error_message;
                else times_[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The ratio, or why there is none: a side that failed, did not run or took no time is named,
    // so that a broken baseline cannot leave the report without a trace.
    void print_ratio(const char* label, const std::string& measured, const std::string& baseline) const {
        auto m = times_.find(measured);
        auto b = times_.find(baseline);
        if (m != times_.end() && b != times_.end() && b->second > 0) {
            std::printf("ratio %s: %.2f (%s / %s)\n", label, m->second / b->second, measured.c_str(), baseline.c_str());
            return;
        }
        std::string why;
        for (const std::string* side : {&measured, &baseline}) {
            auto failed = failures_.find(*side);
            std::string state;
            if (failed != failures_.end()) state = " failed: " + failed->second;
            else if (!times_.contains(*side)) state = " did not run";
            else if (side == &baseline && b->second <= 0) state = " took no time";
            if (!state.empty()) why += (why.empty() ? "" : "; ") + *side + state;
        }
        std::printf("ratio %s: none (%s)\n", label, why.c_str());
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, std::string> failures_;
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
