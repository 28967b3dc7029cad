#pragma once
// The hub's parts, reached without the hub's own header: a caller that needs one part includes
// this header and that part's header, not hub.hpp, which brings all eleven. Each answers the
// part that `Shared` forwards to; what spans two parts stays on `Shared`.

#include <memory>

namespace ostrel_server::transport::endpoint {

class Shared;
class Channels;
class Inventories;
class Outboxes;
class Presence;
class Queues;
class Rules;
class Skies;

const Rules& rules_of(const Shared& hub);
const Skies& skies_of(const Shared& hub);
Presence& presence_of(Shared& hub);
Channels& channels_of(Shared& hub);
Outboxes& outboxes_of(Shared& hub);
Queues& queues_of(Shared& hub);
// Shares the hub's life, for a service that keeps the part.
std::shared_ptr<Inventories> inventories_of(std::shared_ptr<Shared> hub);
std::shared_ptr<Outboxes> outboxes_of(std::shared_ptr<Shared> hub);

}  // namespace ostrel_server::transport::endpoint
