// What a browser submits for an HTML form: the values of its text inputs,
// hidden inputs, text areas, ticked radio buttons and check boxes, and
// chosen list entries, so tests can send a page's form back unchanged.
#ifndef QUORVANEL_TEST_FORM_SUBMIT_H
#define QUORVANEL_TEST_FORM_SUBMIT_H
#include "field_form.h"
#include <cstring>
#include <map>
#include <regex>
#include <string>

typedef std::map<std::string, std::string> FormValues;

inline std::string html_unescape(std::string text) {
    static const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& entity : entities) {
        std::string::size_type at = 0;
        while ((at = text.find(entity.first, at)) != std::string::npos) {
            text.replace(at, strlen(entity.first), entity.second);
            at += strlen(entity.second);
        }
    }
    return text;
}

// The attributes of one tag; a bare attribute ("checked") has the empty value.
inline std::map<std::string, std::string> tag_attributes(const std::string& tag) {
    std::map<std::string, std::string> attributes;
    static const std::regex attribute("([a-zA-Z_]+)(=\"([^\"]*)\")?");
    for (std::sregex_iterator it(tag.begin(), tag.end(), attribute), end; it != end; ++it)
        attributes[(*it)[1]] = html_unescape((*it)[3]);
    return attributes;
}

inline FormValues form_submit(const std::string& html) {
    FormValues values;
    static const std::regex input("<input ([^>]*)>");
    for (std::sregex_iterator it(html.begin(), html.end(), input), end; it != end; ++it) {
        auto a = tag_attributes((*it)[1]);
        std::string type = a["type"];
        if ((type == "radio" || type == "checkbox") && !a.count("checked")) continue;
        if (type == "submit") continue;
        values[a["name"]] = type == "checkbox" ? "on" : a["value"];
    }
    // A line break right after a text area's opening tag is not its text.
    static const std::regex area("<textarea ([^>]*)>\n?([^<]*)</textarea>");
    for (std::sregex_iterator it(html.begin(), html.end(), area), end; it != end; ++it)
        values[tag_attributes((*it)[1])["name"]] = html_unescape((*it)[2]);
    // A list with no entry marked sends its first entry, as browsers do.
    static const std::regex select("<select name=\"([^\"]*)\">(.*?)</select>");
    static const std::regex option("<option ([^>]*)>");
    for (std::sregex_iterator it(html.begin(), html.end(), select), end; it != end; ++it) {
        std::string name = (*it)[1], options = (*it)[2];
        for (std::sregex_iterator o(options.begin(), options.end(), option); o != end; ++o) {
            auto a = tag_attributes((*o)[1]);
            if (!values.count(name) || a.count("selected")) values[name] = a["value"];
            if (a.count("selected")) break;
        }
    }
    return values;
}

inline FormLookup lookup_of(const FormValues& values) {
    return [values](const std::string& key) {
        auto found = values.find(key);
        return found == values.end() ? std::string() : found->second;
    };
}

#endif
