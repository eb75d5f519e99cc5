#include "core/random.h"

namespace dorquin {

std::mt19937 device_seeded_engine() {
    std::random_device device("default");
    return std::mt19937(device());
}

}  // namespace dorquin
