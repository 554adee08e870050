// Object kind 26, the XML parser object, made and destroyed on the caller's
// thread.
#pragma once

// The new object's IXMLParser pointer, or null when it cannot be made.
void* CreateParserObject();
// Destroys an object from CreateParserObject; null is ignored.
void DestroyParserObject(void* object);
