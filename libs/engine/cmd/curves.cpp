/*
 * Registers no curve handlers: the map passed in stays as it is.
 */
#include "engine/cmd/handlers.hpp"
namespace engine::cmd::internal {
void add_curve_handlers(HandlerMap&) {}
}
