#pragma once

#include <random>

namespace dorquin {

/// A std::mt19937 seeded with one value of a fresh std::random_device("default"): every call
/// gives an unrepeatable stream, which is what the callers document.
std::mt19937 device_seeded_engine();

}  // namespace dorquin
