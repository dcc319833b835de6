// Message catalogue access for the texts the user reads (banner, reports,
// progress). Only the message and character-type categories follow the
// environment, so numbers stay in the C form everywhere (JSON included).
#pragma once

#include <libintl.h>

__attribute__((format_arg(1))) inline const char *tr(const char *text) { return gettext(text); }
void select_message_locale();
