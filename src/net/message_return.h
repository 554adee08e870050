// Documents the module is done with go back to the socket thread that parses
// the next ones, instead of being destroyed where they were released. A
// received message is parsed on the socket's notification thread and
// released on the comms thread (or a host thread): destroyed there, its node
// blocks would land in that thread's cache and its object in that thread's
// heap arena, and the socket thread would take every block and object anew,
// contending for the arena lock with the thread that frees them. Destroyed
// on the socket thread, they are reused from its own caches.
//
// The queue is bounded in documents and in bytes; a document that does not
// fit (or is large) is destroyed at once by the thread that releases it.
#pragma once

#include <cstddef>

class CXMLParser;

// Any thread: hands a document over for destruction on the socket thread.
// Null is ignored.
void ReturnMessage(CXMLParser* message);
// The socket thread, before it parses: destroys what was handed back,
// keeping some of the emptied objects for NewMessage.
void DestroyReturnedMessages();
// The socket thread: destroys a document it made and nobody took, keeping
// its object for NewMessage as DestroyReturnedMessages does. Null is ignored.
void DestroyMessage(CXMLParser* message);
// The socket thread: a new, empty document, made in an object kept by
// DestroyReturnedMessages or DestroyMessage when there is one. Destroy it with `delete` or
// ReturnMessage. Throws std::bad_alloc without memory, as `new` does.
CXMLParser* NewMessage();

// Limits of the queue; what it holds now (tests).
constexpr std::size_t kReturnedMessagesMax = 1024;
constexpr std::size_t kReturnedBytesMax = 8u << 20;
constexpr std::size_t kSpareMessagesPerThread = 256;
std::size_t ReturnedMessagesWaiting();
