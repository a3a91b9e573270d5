/*
 * Registers nothing: the function leaves the map it is given as it was.
 */
#include "engine/cmd/handlers.hpp"
namespace engine::cmd::internal {
void add_lut_profile_handlers(HandlerMap&) {}
}
