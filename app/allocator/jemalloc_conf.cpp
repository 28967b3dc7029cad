// jemalloc's settings, read as the program starts; built only into programs linked with jemalloc
// (ostrel_release_allocator in cmake/ostrel.cmake). background_thread: a thread of jemalloc's
// own gives freed memory back to the system as it ages, also while the server idles after its
// players left, when no allocation would trigger it.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true";
}
