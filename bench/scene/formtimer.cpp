/*
 * Keeps one list of timings in seconds per form and reduces each list to a median only when
 * results are reported.
 */
#include "formtimer.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

// fSamples is sized from fNames, not from the moved-from parameter, so fNames must stay declared
// first.
TFormTimer::TFormTimer(std::vector<std::string> names)
    : fNames(std::move(names)), fSamples(fNames.size())
{}

double TFormTimer::Median(std::size_t form) const
{
    std::vector<double> samples = fSamples[form];
    if (samples.empty())
        throw std::logic_error("no samples for " + fNames[form]);
    // An even count takes the upper middle: of four samples, index 2, the third smallest.
    const auto middle = samples.begin() + std::ptrdiff_t(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return *middle;
}

void TFormTimer::Report(benchmark::State& state, double itemsPerRun,
                        const std::vector<std::size_t>& baselines) const
{
    for (std::size_t form = 0; form < fNames.size(); ++form)
        state.counters[fNames[form] + "_ns"] = Median(form) / itemsPerRun * 1e9;
    if (baselines.empty())
        return;
    double fastest = std::numeric_limits<double>::infinity();
    for (std::size_t form : baselines)
        fastest = std::min(fastest, Median(form));
    state.counters["ratio"] = Median(0) / fastest;
}
