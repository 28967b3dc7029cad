// The world's named containers: game.make_container, open_container, close_container,
// container, break_container, container_holder, containers, container_give, container_take.
// The containers slot answers as empty when poisoned; it is held for one service call only.

#include <fmt/format.h>

#include <lua.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inventory/access.hpp"
#include "script/api/media.hpp"
#include "script/api/readers.hpp"
#include "script/api/runtime_call.hpp"
#include "script/api/runtime_items.hpp"
#include "script/lua_vm/registration.hpp"
#include "script/lua_vm/stack_table.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

using inventory::Containers;
using inventory::Stack;

constexpr std::uint64_t kMaxContainerSlots = 256;

// This reads upvalue 1 of the running closure, so it works only inside functions installed with
// the slots, as install_container_api does.
Slot<Containers>& containers_slot(lua_State* L) { return *slots_of(L).containers; }

// A container's name is the name of the view its holder is sent, which a click names back: text
// a client can read, of at most what a client may name.
std::string container_name(lua_State* L) {
  // Only make_container reads its name this way. The other functions here take it with arg_text
  // and apply no length cap.
  std::string name = convert::arg_utf8(L, 1, "make_container");
  convert::refuse_longer(L, "make_container", "name", name, media::kMaxViewIdBytes);
  return name;
}

// The name's encoding and length are judged first, then the count's type, then the empty name and
// the count's range. The first failure is the error raised, and the service is not reached.
int make_container(lua_State* L) {
  const std::string name = container_name(L);
  const auto count = convert::arg_integer<std::uint64_t>(L, 2, "make_container");
  if (name.empty())
    convert::raise(L, "game.make_container needs a name; it is how the container is found again");
  // The count is checked as a 64-bit number before it is narrowed to size_t. 0 and 257 raise,
  // while 1 and 256 pass.
  if (count < 1 || count > kMaxContainerSlots) {
    convert::raise(L, fmt::format("a container has 1 to {} slots, and this one asked for {}",
                                  kMaxContainerSlots, count));
  }
  // False can mean that `ensure` refused, but also that the slot is empty or poisoned; the script
  // cannot tell these apart.
  const bool made = or_empty(containers_slot(L), false,
                             [&](Containers& c) { return c.ensure(name, static_cast<std::size_t>(count)); });
  lua_pushboolean(L, made ? 1 : 0);
  return 1;
}

// open_container and close_container: (name, player) to a boolean.
template <bool kOpen>
int open_or_close(lua_State* L) {
  // One body serves both functions: kOpen picks the name shown in errors here and the service call
  // below, so the two must agree.
  constexpr std::string_view fn = kOpen ? "open_container" : "close_container";
  const std::string name = convert::arg_text(L, 1, fn);
  const std::string text = convert::arg_text(L, 2, fn);
  // The player is parsed before the slot is locked, since a bad one raises and the function under
  // the lock must not.
  const identity::PlayerUuid player = player_or_raise(L, text, fn);
  const bool done = or_empty(containers_slot(L), false, [&](Containers& c) {
    return kOpen ? c.open(name, player) : c.close(name, player);
  });
  lua_pushboolean(L, done ? 1 : 0);
  return 1;
}

// The slots are copied out under the lock, and the Lua tables are built from the copy once it is
// released.
int container_slots(lua_State* L) {
  const std::string name = convert::arg_text(L, 1, "container");
  using Copy = std::optional<std::vector<std::optional<Stack>>>;
  // The two optionals differ in meaning: the outer one is empty when there is no container to read
  // or no service, the inner one when a single slot holds nothing.
  const Copy copy = or_empty(containers_slot(L), Copy{}, [&](Containers& c) { return c.slots(name); });
  lua_createtable(L, 0, 0);
  // The script gets an empty table here, the same answer as for a container whose slots are all
  // empty.
  if (!copy) return 1;
  lua_Integer n = 0;
  for (std::size_t i = 0; i < copy->size(); ++i) {
    const auto& slot = (*copy)[i];
    // Empty slots are skipped, so the list has no gaps and each entry carries its real slot. With
    // slots 1 and 4 filled, entries 1 and 2 have `slot` 1 and 4.
    if (!slot) continue;
    stack_table::push_stack_table(L, *slot);
    lua_pushinteger(L, static_cast<lua_Integer>(i + 1));
    lua_setfield(L, -2, "slot");
    lua_rawseti(L, -2, ++n);
  }
  return 1;
}

// The stacks returned by `remove` are handed to the script. An empty list is also the answer when
// the slot is empty or poisoned, so it does not prove that a container was removed.
int break_container(lua_State* L) {
  const std::string name = convert::arg_text(L, 1, "break_container");
  const std::vector<Stack> stacks =
      or_empty(containers_slot(L), std::vector<Stack>{}, [&](Containers& c) { return c.remove(name); });
  push_stack_list(L, stacks);
  return 1;
}

int container_holder(lua_State* L) {
  const std::string name = convert::arg_text(L, 1, "container_holder");
  const std::optional<identity::PlayerUuid> holder =
      or_empty(containers_slot(L), std::optional<identity::PlayerUuid>{},
               [&](Containers& c) { return c.holder(name); });
  if (holder) {
    push_text(L, holder->to_hex());
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int container_names(lua_State* L) {
  const std::string prefix = convert::arg_text(L, 1, "containers");
  const std::vector<std::string> names = or_empty(containers_slot(L), std::vector<std::string>{},
                                                  [&](Containers& c) { return c.names(prefix); });
  push_text_list(L, names);
  return 1;
}

int container_give(lua_State* L) {
  const std::string name = convert::arg_text(L, 1, "container_give");
  convert::arg_table(L, 2, "container_give");
  // Scripts count slots from 1 and the service from 0, so `slot = 1` arrives as 0. An absent field
  // arrives as none, and `slot = 0` raises.
  const std::optional<std::size_t> slot = container_slot_of(L, 2, "container_give");
  std::optional<Stack> stack = stack_table::stack_of(L, 2);
  std::uint32_t moved = 0;
  // With no stack to place, the service is not called and the answer stays 0.
  if (stack) {
    moved = or_empty(containers_slot(L), std::uint32_t{0},
                     [&](Containers& c) { return c.give(name, slot, std::move(*stack)); });
  }
  lua_pushinteger(L, moved);
  return 1;
}

int container_take(lua_State* L) {
  const std::string name = convert::arg_text(L, 1, "container_take");
  convert::arg_table(L, 2, "container_take");
  // The spec is read before the slot, so when both are bad the spec's error is the one raised.
  stack_table::StackSpec spec = stack_table::stack_spec_of(L, 2);
  const std::optional<std::size_t> slot = container_slot_of(L, 2, "container_take");
  // `like` describes what to look for, and its units also serve as the amount asked for in the
  // call below.
  const Stack like{.material = spec.material,
                   .units = spec.units,
                   .shape = spec.shape,
                   .detail = std::move(spec.detail),
                   .cells = spec.cells};
  const std::uint32_t taken = or_empty(containers_slot(L), std::uint32_t{0},
                                       [&](Containers& c) { return c.take(name, slot, like, like.units); });
  lua_pushinteger(L, taken);
  return 1;
}

}  // namespace

void install_container_api(lua_State* L, int game_idx, const Slots& slots) {
  const Closure functions[] = {
      {"make_container", make_container},        {"open_container", open_or_close<true>},
      {"close_container", open_or_close<false>}, {"container", container_slots},
      {"break_container", break_container},      {"container_holder", container_holder},
      {"containers", container_names},           {"container_give", container_give},
      {"container_take", container_take},
  };
  // No mod id is given, so these closures carry only the slots. A function added here that calls
  // mod_of would break its precondition.
  set_closures(L, game_idx, slots, functions);
}

}  // namespace ostrel_core::script::lua_vm
