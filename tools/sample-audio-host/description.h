// The sample host's description file: a key file whose [channel ID] and
// [device INDEX] groups give each object's properties as TYPE:VALUE, made
// into the host's objects.
#pragma once

#include <string>

#include <glib-object.h>

#include "host_objects.h"

// Parses @text as a value of @type (int, uint, int64, boolean, string or
// double) into @value, which it initialises; FALSE with @error_text set
// when it does not parse.
bool parse_value(GType type, const char *text, GValue *value, std::string *error_text);

// Builds the channels and devices @path describes into @host, in the order
// given; FALSE with @error_text set, naming the file and the line where it
// can, when the file is not a description.
bool load_description(const char *path, FakeHost *host, std::string *error_text);
