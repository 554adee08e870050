// CMake makes no library target without a source of its own, and the
// module's code all comes in as whole layer archives: this empty translation
// unit is that source.
