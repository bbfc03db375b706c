// Splitting a received message text into its fields.
#include "message_fields.h"

#include <cstring>

namespace {

// Builds a linked list with one element per field of the text, in order; if an allocation fails,
// the fields built so far are freed and the result is null.
constexpr const char *kModule = "message_fields.cpp";

}  // namespace

stringlist *split_message(const char *text) {
    if (!text || !*text) return nullptr;
    stringlist *list = nullptr;
    stringlist **tail = &list;
    // Ends on a null `next`, not at the NUL, so a trailing ':' still yields an empty last field.
    for (unsigned index = 0; text; ++index) {
        const char *next = split_field(text, ":", nullptr, 0);
        const size_t length = next ? static_cast<size_t>(next - 1 - text) : std::strlen(text);
        // The element first, then its text, as split_buf allocates them.
        auto *element = static_cast<stringlist *>(slab_dcalloc(1, sizeof(stringlist), kModule, __LINE__));
        // For "ab:c" the first length is 2; the zeroed extra byte terminates the raw memcpy below.
        if (element) element->text = static_cast<char *>(slab_dcalloc(1, length + 1, kModule, __LINE__));
        if (!element || !element->text) {
            // Not linked yet, so stringlist_free would miss it.
            if (element) slab_cbcontext_free(element, kModule, __LINE__);
            stringlist_free(&list);
            return nullptr;
        }
        if (index == field::kIdentifier || index == field::kSequence)
            std::memcpy(element->text, text, length);
        else
            split_field(text, ":", element->text, length + 1);
        *tail = element;
        tail = &element->next;
        text = next;
    }
    return list;
}
