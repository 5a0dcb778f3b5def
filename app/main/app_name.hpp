// The application's name as the user sees it, for the window title and texts that name the
// application.
#pragma once

namespace tw::app {

inline constexpr char appTitle[] = "澜汐仪";

}  // namespace tw::app
