// A small tour of what the storage layer can do so far.
#include "core/util/terminate.hpp"

#include <iostream>

int main()
{
    using namespace ombix;
    std::cout << util::format("Ombix storage example: %1 of %2 layers built", {1, 15}) << "\n";
    std::cout << util::to_string("quoted \"text\"") << "\n";
}
