// The start-up banner, byte for byte: two line breaks, six lines of block letters, a line of
// spaces, each line padded to one width and ended by a line break.
#pragma once

#include <string_view>

namespace morvalen {

inline constexpr std::string_view kBanner = R"BANNER(

███╗   ███╗ ██████╗ ██████╗ ██╗   ██╗ █████╗ ██╗     ███████╗███╗   ██╗
████╗ ████║██╔═══██╗██╔══██╗██║   ██║██╔══██╗██║     ██╔════╝████╗  ██║
██╔████╔██║██║   ██║██████╔╝██║   ██║███████║██║     █████╗  ██╔██╗ ██║
██║╚██╔╝██║██║   ██║██╔══██╗╚██╗ ██╔╝██╔══██║██║     ██╔══╝  ██║╚██╗██║
██║ ╚═╝ ██║╚██████╔╝██║  ██║ ╚████╔╝ ██║  ██║███████╗███████╗██║ ╚████║
╚═╝     ╚═╝ ╚═════╝ ╚═╝  ╚═╝  ╚═══╝  ╚═╝  ╚═╝╚══════╝╚══════╝╚═╝  ╚═══╝
                                                                       
)BANNER";

}  // namespace morvalen
