#include "module/parser_kind.h"

// The XML parser object is not part of this build yet: kind 26 gives null.
void* CreateParserObject() { return nullptr; }

void DestroyParserObject(void* /*object*/) {}
