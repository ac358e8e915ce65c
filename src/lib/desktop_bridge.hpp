#pragma once
// The command bridge between a page and the shell: the page's `{cmd, args}` messages in, its
// `{ok, result}` / `{ok, error}` answers and its events out. Access is decided here, by the page's
// window and main frame, never by anything the message says.
#include "lib/desktop.hpp"

namespace velnor::lib::desktop {

// The bridge's message handler, as the web view's content manager calls it; answers later.
gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                    Popover* self);

// The sink the command surface sends its events to: from any thread to the listening pages.
events::SinkHandle make_event_sink(std::weak_ptr<Host> host);

}  // namespace velnor::lib::desktop
