#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

// Times several forms of the same work in turn inside each benchmark iteration, so that drift of
// a shared machine hits every form alike, and reports each form's median with its ratio to the
// fastest of a set of baselines. The first form is the one measured; its time is the iteration
// time the benchmark library reports (use UseManualTime()).
class TFormTimer
{
public:
    explicit TFormTimer(std::vector<std::string> names);

    template <typename Work> void Time(std::size_t form, Work&& work)
    {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        fSamples[form].push_back(spent.count());
    }

    // Hands form 0's time of this iteration to the benchmark library.
    void EndIteration(benchmark::State& state) { state.SetIterationTime(fSamples[0].back()); }

    // Counters: "<form>_ns" per item for every form and, given baselines, "ratio" of form 0 to the
    // fastest of them.
    void Report(benchmark::State& state, double itemsPerRun,
                const std::vector<std::size_t>& baselines) const;

    double Median(std::size_t form) const;

private:
    std::vector<std::string> fNames;
    std::vector<std::vector<double>> fSamples;
};
