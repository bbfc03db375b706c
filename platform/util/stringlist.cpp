// String lists whose elements and texts are allocator blocks, so callers
// may swap an element's text for another allocator copy.
#include "mirqutil.h"

#include <cstring>

namespace {
constexpr const char *kModule = "stringlist.cpp";

// Gives both blocks or neither. Null text becomes an empty string, so an element made here starts
// with a text.
stringlist *new_element(const char *text) {
    auto *element = static_cast<stringlist *>(slab_dcalloc(1, sizeof(stringlist), kModule, __LINE__));
    if (!element) return nullptr;
    element->text = slab_dstrdup(text ? text : "", kModule, __LINE__);
    if (!element->text) {
        slab_cbcontext_free(element, kModule, __LINE__);
        return nullptr;
    }
    return element;
}
}  // namespace

extern "C" int stringlist_append_string(struct stringlist **list, const char *text) {
    if (!list) return -1;
    // Built before the list is touched, so a failure leaves the list as it was.
    stringlist *element = new_element(text);
    if (!element) return -1;
    while (*list) list = &(*list)->next;
    *list = element;
    return 0;
}

extern "C" struct stringlist *stringlist_copy(const struct stringlist *list) {
    stringlist *copy = nullptr;
    // Points at the link to fill next: first copy itself, then the next field of the last element,
    // so the head needs no special case.
    stringlist **tail = &copy;
    for (; list; list = list->next) {
        *tail = new_element(list->text);
        if (!*tail) {
            // The failed new_element has put null in *tail, which ends the partial copy where the
            // free must stop.
            stringlist_free(&copy);
            return nullptr;
        }
        tail = &(*tail)->next;
    }
    return copy;
}

// Moves the head on before freeing each element and leaves *list null, so a second call finds
// nothing to free.
extern "C" void stringlist_free(struct stringlist **list) {
    if (!list) return;
    while (*list) {
        stringlist *element = *list;
        *list = element->next;
        if (element->text) slab_cbcontext_free(element->text, kModule, __LINE__);
        slab_cbcontext_free(element, kModule, __LINE__);
    }
}

extern "C" unsigned stringlist_len(const struct stringlist *element) {
    unsigned n = 0;
    for (; element; element = element->next) ++n;
    return n;
}

extern "C" char *stringlist_join(const struct stringlist *list, const char *sep) {
    if (!sep) sep = "";
    // Starts at 1 for the terminator and counts a separator for each element, one more than is
    // written: "a" and "b" with ", " reserve 7 bytes and use 5. An empty list gives an empty
    // string.
    size_t sep_len = std::strlen(sep), total = 1;
    for (const stringlist *e = list; e; e = e->next) total += std::strlen(e->text ? e->text : "") + sep_len;
    auto *joined = static_cast<char *>(slab_dcalloc(1, total, kModule, __LINE__));
    if (!joined) return nullptr;
    char *out = joined;
    for (const stringlist *e = list; e; e = e->next) {
        if (e != list) out = static_cast<char *>(std::memcpy(out, sep, sep_len)) + sep_len;
        size_t n = std::strlen(e->text ? e->text : "");
        if (n) out = static_cast<char *>(std::memcpy(out, e->text, n)) + n;
    }
    *out = '\0';
    return joined;
}
