#pragma once
// The failures a save meets again at every save while the world cannot be written (or a lock
// stays poisoned), each through its own rate limit: the first line, then one line every 10 s,
// and "{what} works again after {n} failures" once it succeeds (once every thing that failed
// has succeeded, for a limit of things). One set per world, held by it and on its clock; those
// that belong to one domain or one mod have a limit each, so that one that keeps failing is
// neither hidden by another that saves nor said to work again because of it.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/log_limit.hpp"

namespace ostrel_server::world {

struct SaveFailures {
  explicit SaveFailures(const ostrel_core::clock::Clock& clock)
      : clock_(clock),
        files(clock),
        identities(clock),
        entities(clock),
        entity_loads(clock),
        fluid(clock),
        inventories(clock),
        entity_lock(clock),
        fluid_lock(clock),
        storage_lock(clock),
        containers(clock),
        container_lock(clock),
        time_of_day(clock),
        inventory_lock(clock),
        unloaded_entities(clock),
        generated_fluid(clock),
        kept_inventories(clock),
        domain_rows(clock),
        domain_removals(clock),
        chunk_batches(clock),
        mod_storage(clock),
        plans(clock),
        plan_lock(clock),
        summary_rows(clock),
        unnamed_stacks(clock) {}
  const ostrel_core::clock::Clock& clock_;

  ostrel_core::log::Limited files;       // the world's files refuse writes: nothing is saved
  ostrel_core::log::Limited identities;  // the tick's identity flush
  ostrel_core::log::Limited entities;
  ostrel_core::log::Limited entity_loads;  // a chunk's stored entities read before a save or on arrival
  ostrel_core::log::Limited fluid;
  ostrel_core::log::Limited inventories;
  ostrel_core::log::Limited entity_lock;
  ostrel_core::log::Limited fluid_lock;
  ostrel_core::log::Limited storage_lock;    // mod storage's lock is poisoned
  ostrel_core::log::Limited containers;      // container saves and deletes
  ostrel_core::log::Limited container_lock;  // the container table's lock is poisoned
  ostrel_core::log::Limited time_of_day;
  ostrel_core::log::Limited inventory_lock;           // the hub's inventory lock is poisoned
  ostrel_core::log::LimitedThings unloaded_entities;  // the entities of chunks leaving memory, by chunk
  ostrel_core::log::Limited generated_fluid;          // fluid a generated chunk came with
  ostrel_core::log::Limited kept_inventories;         // leavers' inventories kept after a failed save
  ostrel_core::log::Limited domain_rows;              // the domain instances, positions and skies
  ostrel_core::log::LimitedThings domain_removals;    // the rows of destroyed domains, by domain

  ostrel_core::log::LimitedByKey chunk_batches;  // by domain
  // By domain, each chunk that cannot be encoded a thing of its own: only that chunk encoding
  // clears it. Made when the domain first fails.
  ostrel_core::log::LimitedThings& chunk_encodes_in(std::string_view domain) {
    auto it = chunk_encodes.find(domain);
    if (it == chunk_encodes.end()) {
      it = chunk_encodes
               .emplace(std::string(domain), std::make_unique<ostrel_core::log::LimitedThings>(clock_))
               .first;
    }
    return *it->second;
  }
  std::map<std::string, std::unique_ptr<ostrel_core::log::LimitedThings>, std::less<>> chunk_encodes;
  ostrel_core::log::LimitedByKey mod_storage;  // by mod id
  ostrel_core::log::LimitedByKey plans;        // the plans' writes, by mod id
  ostrel_core::log::Limited plan_lock;         // the plans' lock is poisoned
  // By domain and chunk: stored summaries that do not read, let go once written over.
  ostrel_core::log::LimitedByKey summary_rows;
  // By player or container: stacks left out of a save, let go once a save leaves none out.
  ostrel_core::log::LimitedByKey unnamed_stacks;
};

}  // namespace ostrel_server::world
