// Program entry.
#include "run/run.hpp"

int main() { tolvex::run::run(); }
