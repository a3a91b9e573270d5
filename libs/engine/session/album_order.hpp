// The album's own order: a plain album sorted by capture date, with no
// filter, shows its photos in the order the album keeps them (reversed for
// a descending sort) instead of by date.
#pragma once

namespace engine {

class Session;

// album_order_in_force: whether the view's list is in the album's own order
// rather than in the order its sort key says.
bool album_order_in_force(const Session& session);

}  // namespace engine
