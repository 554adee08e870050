/*
 * Makes and deletes the parser behind a void pointer.
 */
#include "module/parser_kind.h"

#include <new>

#include "xml/CXMLParser.h"

void* CreateParserObject() {
  CXMLParser* parser = new (std::nothrow) CXMLParser;
  return parser ? static_cast<IXMLParser*>(parser) : nullptr;
}

void DestroyParserObject(void* object) {
  // Reverses the creation casts, as a base's address may differ from the object's.
  if (object) delete static_cast<CXMLParser*>(static_cast<IXMLParser*>(object));
}
