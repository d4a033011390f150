// What the soak's job programs compute, shared with the soak itself so that
// it knows each output file's contents without a fault-free run to copy.
#pragma once

#include <cstdint>
#include <string>

// A value per unit of work: the same for the same salt, task and unit, on
// every start and every run.
inline uint64_t soak_mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

inline uint64_t soak_unit_value(uint64_t salt, const std::string& task, int unit) {
    uint64_t h = soak_mix(salt);
    for (unsigned char c : task) h = soak_mix(h ^ c);
    return soak_mix(h ^ static_cast<uint64_t>(unit)) % 1000000;
}

// The result file of a task of `units` units: its name and one line a unit.
inline std::string soak_result(uint64_t salt, const std::string& task, int units) {
    std::string out = task + " " + std::to_string(units) + "\n";
    uint64_t sum = 0;
    for (int k = 0; k < units; k++) {
        uint64_t v = soak_unit_value(salt, task, k);
        sum += v;
        out += std::to_string(k) + " " + std::to_string(v) + "\n";
    }
    return out + "sum " + std::to_string(sum) + "\n";
}

// What a daemon leaves in its result file when it is told to stop.
inline std::string soak_daemon_result(const std::string& name) { return name + " stopped\n"; }
