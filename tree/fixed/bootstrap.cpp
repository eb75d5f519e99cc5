#include "tree/fixed/bootstrap.h"

namespace dorquin {

std::vector<int> draw_bootstrap_table(std::mt19937& engine, std::size_t n_trees,
                                      std::size_t n_samples) {
    std::vector<int> table(n_trees * n_samples);
    if (n_samples == 0) {
        // [0, -1] is not a valid distribution; there is nothing to draw anyway.
        return table;
    }
    std::uniform_int_distribution<int> draw(0, static_cast<int>(n_samples) - 1);
    for (int& index : table) {
        index = draw(engine);
    }
    return table;
}

}  // namespace dorquin
