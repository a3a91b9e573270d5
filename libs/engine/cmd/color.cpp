/*
 * Adds no handlers: the one function leaves its map unchanged.
 */
#include "engine/cmd/handlers.hpp"
namespace engine::cmd::internal {
void add_color_handlers(HandlerMap&) {}
}
