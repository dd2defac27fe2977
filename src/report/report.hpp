// The report: the template with its placeholders replaced, written as results.html.
#pragma once

#include <string>

#include "analysis/hit_log.hpp"
#include "analysis/ranked_list.hpp"

namespace brenk {

// Reads "template.htm" from the plug-in folder, replaces the 17 placeholders in
// their fixed order and writes "results.html" beside it. Ranks both lists in
// place on the way. Prints its progress and any failure in the message window.
void generate_report(const HitLog& log, RankedList& blocks, RankedList& functions);

// Replaces every occurrence of `placeholder` in `document`, left to right and
// without overlap; inserted text is not searched again by the same pass. An
// empty placeholder changes nothing.
void replace_all(std::string& document, const std::string& placeholder, const std::string& value);

// The plug-in folder: the host's plug-in directory followed by "/brenk".
std::string plugin_folder();

}  // namespace brenk
