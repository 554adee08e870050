// The shared library is the whole core archive; this translation unit only
// gives the target a source of its own.
