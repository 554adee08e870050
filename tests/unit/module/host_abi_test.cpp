// The tables as a host built by another compiler, or written in C, calls
// them: an object is a pointer to a table of plain functions that take the
// object as their first argument and use RC_STDCALL. On 32-bit Windows a
// table entry compiled as __thiscall (the object in a register) instead
// would read a wrong object and unbalance the stack here.
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

#include "comms/CIRelayObject.h"
#include "module/exports.h"
#include "platform/module_loading.h"
#include "relaycomms/xml.h"

namespace {

using relaycomms::rc_bool;

#if defined(_WIN32) && !defined(_WIN64)
// The documented convention, spelled out as a host spells it.
static_assert(std::is_same_v<void(RC_STDCALL*)(), void(__stdcall*)()>);
#endif

template <typename Fn>
Fn Entry(void* object, int slot) {
  return reinterpret_cast<Fn>((*static_cast<void* const* const*>(object))[slot]);
}

#ifdef _WIN32
constexpr char kModuleFile[] = RC_BIN_DIR "\\relaycomms.dll";
#else
constexpr char kModuleFile[] = RC_BIN_DIR "/librelaycomms.so";
#endif

// A host finds the exports by their bare names: no leading underscore and,
// on 32-bit Windows, no @N of a __stdcall function behind them.
TEST(HostAbi, ExportsAreFoundByTheirBareNamesAndCalledAsCFunctions) {
  HMODULE lib = LoadLibraryA(kModuleFile);
  ASSERT_NE(lib, nullptr) << kModuleFile;
  for (const char* name : {"GetSupportedObjects", "QueryTOVInterface", "KillInterface", "zrCryptBlobInit",
                           "zrCryptBlobCopy", "GetWebFailure", "SetDebugOutputCallback"})
    EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(lib, name)), nullptr) << name;
  auto supported = reinterpret_cast<GetSupportedObjectsFn>(
      reinterpret_cast<void*>(GetProcAddress(lib, "GetSupportedObjects")));
  ASSERT_NE(supported, nullptr);
  std::uint32_t index = kSupportedObjectsQueryCount, kind = 0, value = 0;
  EXPECT_EQ(supported(&index, &kind, &value), 1);
  EXPECT_EQ(index, 2u);
  index = 1;
  EXPECT_EQ(supported(&index, &kind, &value), 1);
  EXPECT_EQ(kind, kObjectKindXmlParser);
  EXPECT_EQ(value, 1u);
  // The module stays loaded for the process, as a host keeps it.
}

// Slots in table order (relaycomms/xml.h, relaycomms/relay.h).
constexpr int kParserSetInt64 = 4;
constexpr int kParserGetInt64 = 15;
constexpr int kNodeGetValue = 3;

using SetInt64Fn = void*(RC_STDCALL*)(void* self, const char* path, std::int64_t value, rc_bool asAttribute);
using GetInt64Fn = rc_bool(RC_STDCALL*)(void* self, const char* path, std::int64_t* out);
using GetValueFn = const char*(RC_STDCALL*)(void* self);

TEST(HostAbi, ParserAndNodeTablesTakeTheObjectAsTheirFirstArgument) {
  void* parser = nullptr;
  ASSERT_TRUE(QueryTOVInterface(kObjectKindXmlParser, &parser));
  ASSERT_NE(parser, nullptr);
  // A 64-bit value takes two stack words on 32-bit, so the arguments after
  // it show whether caller and callee agree on where each one lies.
  const std::int64_t value = -0x1122334455667788LL;
  void* node = Entry<SetInt64Fn>(parser, kParserSetInt64)(parser, "msg/big", value, 1);
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(Entry<GetValueFn>(node, kNodeGetValue)(node), "-1234605616436508552");
  std::int64_t read = 0;
  EXPECT_EQ(Entry<GetInt64Fn>(parser, kParserGetInt64)(parser, "msg/big", &read), 1);
  EXPECT_EQ(read, value);
  // The C++ declarations reach the same entries.
  auto* typed = static_cast<IXMLParser*>(parser);
  read = 0;
  EXPECT_EQ(typed->GetInt64("msg/big", &read), 1);
  EXPECT_EQ(read, value);
  EXPECT_TRUE(KillInterface(kObjectKindXmlParser, parser));
}

#ifdef _WIN32
constexpr int kRelaySetNotify = 3;  // slots of the comms object's table
constexpr int kRelayPostLocalMessage = 12;

// IRelayNotify written as a C host writes it: a table of thirteen functions.
// Windows only: elsewhere there is one convention, and the undefined
// behaviour checker rightly finds no C++ object behind such a table.
struct CHost {
  void* const* table;
  int messages = 0;
  int unexpected = 0;
  std::uint32_t id = 0;
  std::int64_t value = 0;
};

std::int32_t RC_STDCALL HostOnMessage(CHost* self, std::uint32_t id, void* message) {
  ++self->messages;
  self->id = id;
  Entry<GetInt64Fn>(message, kParserGetInt64)(message, "X/n", &self->value);
  return 0;
}
std::int32_t RC_STDCALL HostOther2(CHost* self, std::uint32_t, std::uint32_t) {
  ++self->unexpected;
  return 0;
}
std::int32_t RC_STDCALL HostOther1(CHost* self, std::uint32_t) {
  ++self->unexpected;
  return 0;
}
std::int32_t RC_STDCALL HostOther0(CHost* self) {
  ++self->unexpected;
  return 0;
}

TEST(HostAbi, TheModuleCallsAHostTableWithTheObjectAsTheFirstArgument) {
  void* const table[13] = {
      reinterpret_cast<void*>(&HostOther2),    reinterpret_cast<void*>(&HostOther0),
      reinterpret_cast<void*>(&HostOther0),    reinterpret_cast<void*>(&HostOther2),
      reinterpret_cast<void*>(&HostOnMessage), reinterpret_cast<void*>(&HostOther1),
      reinterpret_cast<void*>(&HostOther1),    reinterpret_cast<void*>(&HostOther2),
      reinterpret_cast<void*>(&HostOther0),    reinterpret_cast<void*>(&HostOther2),
      reinterpret_cast<void*>(&HostOther2),    reinterpret_cast<void*>(&HostOther2),
      reinterpret_cast<void*>(&HostOther2),
  };
  CHost host{table};

  // The parser object first: it keeps the module's comms lock alive while
  // the comms object works. The comms object is made directly, as kind 32
  // objects stay the module's until it is unloaded.
  void* parser = nullptr;
  ASSERT_TRUE(QueryTOVInterface(kObjectKindXmlParser, &parser));
  Entry<SetInt64Fn>(parser, kParserSetInt64)(parser, "X/n", 0x0102030405060708LL, 0);
  auto* relay = new CIRelayObject();
  void* object = static_cast<IRelayObject*>(relay);

  Entry<void(RC_STDCALL*)(void*, void*)>(object, kRelaySetNotify)(object, &host);
  Entry<void(RC_STDCALL*)(void*, std::uint32_t, void*)>(object, kRelayPostLocalMessage)(object, 77, parser);
  for (int step = 0; step < 5 && host.messages == 0; ++step) relay->OnTick2();

  EXPECT_EQ(host.messages, 1);
  EXPECT_EQ(host.unexpected, 0);
  EXPECT_EQ(host.id, 77u);
  EXPECT_EQ(host.value, 0x0102030405060708LL);

  delete relay;
  EXPECT_TRUE(KillInterface(kObjectKindXmlParser, parser));
}
#endif

}  // namespace
