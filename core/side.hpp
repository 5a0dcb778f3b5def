// Which program a shared codec serves, for the few rules where the reflector and the desktop
// application deliberately behave differently.
#pragma once

namespace tw::core {

enum class Side {
    server,  // tidewell-reflector's probers
    app,     // the desktop application's probers
};

}  // namespace tw::core
