#pragma once
// The arithmetic of a seeded draw (the instrument's, the driver's), done on
// the engine's raw output, so that a seed means the same on every standard
// library (its distributions are not portable).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace VelmoSim {

class CDraw {
public:
    explicit CDraw(std::uint64_t seed) : engine(seed) {}

    std::uint64_t Next() { return engine(); }
    // From `low` to `high`, both included.
    std::uint64_t Between(std::uint64_t low, std::uint64_t high)
    {
        const std::uint64_t span = high - low + 1;
        return span == 0 ? Next() : low + Next() % span;
    }
    std::uint32_t Word() { return static_cast<std::uint32_t>(Next() >> 32); }
    bool Percent(unsigned percent) { return Between(0, 99) < percent; }
    // Spread evenly over the orders of magnitude from `low` to `high`.
    std::uint32_t LogBetween(std::uint32_t low, std::uint32_t high)
    {
        const double unit = static_cast<double>(Next() >> 11) / 9007199254740992.0; // [0, 1)
        const double value = std::exp(std::log(low) + unit * (std::log(high) - std::log(low)));
        return static_cast<std::uint32_t>(std::clamp(value, static_cast<double>(low), static_cast<double>(high)));
    }
    std::string Text(std::size_t longest)
    {
        std::string text(static_cast<std::size_t>(Between(0, longest)), ' ');
        for (char& c : text)
            c = static_cast<char>(Between(0x20, 0x7E)); // what a string descriptor holds in ASCII
        return text;
    }
    std::vector<std::uint8_t> Bytes(std::size_t longest)
    {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(Between(0, longest)));
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(Next() >> 56);
        return bytes;
    }

private:
    std::mt19937_64 engine;
};

} // namespace VelmoSim
