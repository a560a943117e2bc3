// Where the tests find the program and the source tree. They are compiled into one generated file of the
// build tree (tests/support/CMakeLists.txt), not into each test as a define, so a build in another folder
// (every CI run builds a fresh clone) reuses every other compile result from the shared compiler cache.
#pragma once

namespace hostdeck::test {

// The hostdeck binary of this build.
const char* hostdeckBinary();
// The root of the source tree (fixtures, corpora and the Python peers are read from there).
const char* sourceDir();

}  // namespace hostdeck::test
