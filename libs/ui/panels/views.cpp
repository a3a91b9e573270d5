// The views and panels not built yet: they draw nothing.
#include "ui/panels/views.hpp"
