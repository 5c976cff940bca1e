// Compiled once to hold the precompiled header that every module, test and benchmark reuses.
