#pragma once
// GLib ownership and the one way from any thread to the GTK main thread.
#include <glib-object.h>

#include <functional>
#include <memory>

namespace velnor::lib::desktop {

// One owner per reference, no bare unref; retain(p) is adopt(g_object_ref(p)).
template <auto Release>
struct Releaser {
    void operator()(auto* p) const { Release(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Releaser<g_object_unref>>;
template <class T>
Owned<T> adopt(T* p) {
    return Owned<T>(p);
}
template <class T>
Owned<T> retain(T* p) {
    return adopt(static_cast<T*>(g_object_ref(p)));
}
using Text = std::unique_ptr<char, Releaser<g_free>>;
using Variant = std::unique_ptr<GVariant, Releaser<g_variant_unref>>;
using ErrorBox = std::unique_ptr<GError, Releaser<g_error_free>>;

// Runs `job` on the main thread, later; never inline. GLib frees the job even if it never runs.
// A lower priority runs after every job of a higher one that is already waiting.
inline void post(std::function<void()> job, int priority = G_PRIORITY_DEFAULT) {
    using Job = std::function<void()>;
    g_idle_add_full(
        priority,
        [](gpointer j) {
            (*static_cast<Job*>(j))();
            return G_SOURCE_REMOVE;
        },
        new Job(std::move(job)), [](gpointer j) { delete static_cast<Job*>(j); });
}

}  // namespace velnor::lib::desktop
