# Warnings for our own targets only (generated code is not ours to fix).
add_library(jolvo_options INTERFACE)
target_compile_options(jolvo_options INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  $<$<BOOL:${JOLVO_WERROR}>:-Werror>)

if(JOLVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The ThreadSanitizer build (`make tsan`); it cannot be combined with AddressSanitizer. It warns
# that it does not model fences: ours stand beside sequentially consistent atomics, which it does.
target_compile_options(jolvo_options INTERFACE $<$<AND:$<BOOL:${JOLVO_WERROR}>,$<BOOL:${JOLVO_TSAN}>>:-Wno-error=tsan>)
# The system's protobuf is built without it, and its headers give a map field two more members
# when they see the sanitizer: our code must see the layout the library was built with.
if(JOLVO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -U__SANITIZE_THREAD__)
  add_link_options(-fsanitize=thread)
endif()
