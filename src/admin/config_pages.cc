// "/config", "/load", "/save" and the "/xml" export. Loading, saving and the
// export serialise on documentlock inside the configuration functions; the
// editor takes the section locks itself.
#include "config_pages.h"
#include "cgimap.h"
#include "config_editor.h"
#include "config_file.h"
#include "config_url.h"
#include "connection.h"
#include "connection_body.h"
#include "connection_header.h"
#include "filebuf.h"
#include "http_date.h"
#include "interface_token.h"
#include "log.h"
#include "section.h"
#include "settings.h"
#include "templates.h"
#include <tinyxml.h>

namespace {

// Escapes text for element content and quoted attribute values alike. The builders below pass
// section names, comments, form values and file names through it before they reach the page.
std::string html(const std::string& text) { return template_html_escape(text); }

// Looks the name up with find, so a posted name that matches no section gives null and leaves the
// shared map as it was. Callers must test the result.
Section* section_named(const std::string& name) {
    auto found = Section::map.find(name);
    return found == Section::map.end() ? nullptr : found->second;
}

// `chosen` is the section name from the request. If it matches no key, no option is marked
// selected and the browser falls back to the first one, "Select a section", whose empty value
// means no section.
void config_section_choice(Filebuf* page, const std::string& chosen) {
    page->Addf(
        "<table class=\"dialog\">\n<tr><td class=\"dialoghead\">Select a Section to Configure</td></tr>\n"
        "<tr><td><form method=\"POST\" action=\"config\">\n<select name=\"section\">\n"
        "<option value=\"\">Select a section</option>\n");
    for (const auto& entry : Section::map) {
        page->Addf("<option value=\"%s\"%s>%s</option>\n", html(entry.first).c_str(),
                   entry.first == chosen ? " selected" : "", html(entry.second->comment_get()).c_str());
    }
    page->Addf("</select>\n<input type=\"submit\" value=\"Submit\">\n</form></td></tr>\n</table>\n");
}

void config_search_form(Filebuf* page, CGIMap& form) {
    // The hidden field carries the chosen section along with the search. With a section set,
    // config_editor_cell shows that section's page alone; with it empty, the same search terms run
    // over every section.
    page->Addf(
        "<form method=\"POST\" action=\"config\">\n<input type=\"hidden\" name=\"section\" value=\"%s\">\n"
        "<table class=\"dialog\">\n<tr><td class=\"dialoghead\" colspan=\"2\">Search entries</td></tr>\n"
        "<tr><td>Option:</td><td><input type=\"text\" name=\"matchname\" size=\"20\" value=\"%s\"></td></tr>\n"
        "<tr><td>Value:</td><td><input type=\"text\" name=\"matchvalue\" size=\"20\" value=\"%s\"></td></tr>\n"
        "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n",
        html(form["section"]).c_str(), html(form["matchname"]).c_str(), html(form["matchvalue"]).c_str());
}

// What the editor shows below the two forms.
void config_editor_cell(Filebuf* page, CGIMap& form, CONNECTION_T* connection) {
    // Each entry point may still be null, so each one is tested before its call. Without an editor
    // this cell stays empty and the two forms above it still work.
    const ConfigEditor& editor = config_editor();
    const StringList no_errors;
    std::string name = form["section"];
    Section* section = name.empty() ? nullptr : section_named(name);
    // A dialog request is settled first and returns in every case: an unknown section leaves the
    // cell empty rather than falling through to the section page or the search.
    if (!form["dialog"].empty()) {
        if (section && editor.dialog) editor.dialog(section, page, form, connection, no_errors);
        return;
    }
    if (!name.empty()) {
        if (!section || !editor.page) return;
        StringList errors;
        // The action runs before anything is drawn, so the page below shows the section as the
        // action left it.
        if (!form["action"].empty() && editor.action) errors = editor.action(section, page, form, connection);
        // Errors from a form that names a subsection reopen the dialog, which gets the same form
        // and the error texts. Errors without a subsection, and success, go to the section page.
        if (!errors.empty() && !form["subsection"].empty() && editor.dialog)
            editor.dialog(section, page, form, connection, errors);
        else editor.page(section, page, form, connection, errors);
        return;
    }
    // Reached only with no section chosen. One term is enough to start the search; with both empty
    // nothing is listed, so a plain visit to the page doesn't print every section.
    if ((!form["matchname"].empty() || !form["matchvalue"].empty()) && editor.page) {
        for (const auto& entry : Section::map) editor.page(entry.second, page, form, connection, no_errors);
    }
}

// The message goes into the page unescaped, so it must be fixed text or already HTML. The overload
// below escapes only `why`, which can hold a configuration value.
void bigdialog_message(Filebuf* page, const char* message) {
    page->Addf("<table class=\"bigdialog\"><tr><td align=\"center\">%s</td></tr></table>\n", message);
}

// The message with the reason below it, such as the value that kept a save
// from writing.
void bigdialog_message(Filebuf* page, const char* message, const std::string& why) {
    page->Addf(
        "<table class=\"bigdialog\"><tr><td align=\"center\">%s</td></tr><tr><td align=\"center\">%s</td></tr>"
        "</table>\n",
        message, html(why).c_str());
}

// Offers the current configuration file name as the default. Because the field is filled in,
// submitting the form unchanged loads or saves that file.
void filename_row(Filebuf* page) {
    page->Addf("<tr><td>Filename</td><td><input type=\"text\" name=\"filename\" size=\"80\" value=\"%s\"></td></tr>\n",
               html(configfile).c_str());
}

// A load asked for in the query names its URL in the access logs: they get
// it with the URL's password masked.
void load_log_masked(CONNECTION_T* connection, const std::string& filename) {
    std::string masked = config_url_masked(filename);
    std::string& url = connection->log_entry.url;
    std::string::size_type query = url.find('?');
    // Equal texts mean there was no password to mask, and a URL without "?" doesn't carry the file
    // name, as with a posted form. Both leave the log entry alone.
    if (masked == filename || query == std::string::npos) return;
    // The whole query is rebuilt instead of edited in place, since `filename` is already decoded
    // and might not match the raw text. "/load?overwrite=no&filename=F" is logged as
    // "/load?filename=" and the masked F; the other arguments are dropped.
    url = url.substr(0, query) + "?filename=" + masked;
}

}  // namespace

// Draws a table with the section choice and the search form side by side and the editor's output
// below. The percent sign in the width is doubled because Addf reads its first argument as a
// format.
void interface_page_config(Filebuf* page, CGIMap& form, CONNECTION_T* connection) {
    page->Addf("<table width=\"100%%\">\n<tr><td align=\"center\" valign=\"top\">\n");
    config_section_choice(page, form["section"]);
    page->Addf("</td><td align=\"center\" valign=\"top\">\n");
    config_search_form(page, form);
    page->Addf("</td></tr>\n<tr><td colspan=\"2\">&nbsp;</td></tr>\n<tr><td colspan=\"2\" align=\"center\">\n");
    config_editor_cell(page, form, connection);
    page->Addf("</td></tr>\n</table>\n");
}

// One handler serves both steps: without a file name it draws the form, with one it loads and
// reports the result.
void interface_page_load(Filebuf* page, CGIMap& form, CONNECTION_T* connection) {
    std::string filename = form["filename"];
    page->Addf("<table width=\"100%%\"><tr><td align=\"center\">\n");
    if (!filename.empty()) {
        // Done before the load, so the log entry is masked whether or not the load succeeds.
        load_log_masked(connection, filename);
        // Only the exact value "yes" replaces the configuration. A missing field, "no" or "YES"
        // appends, although the form itself has "Yes" preselected.
        int overwrite = form["overwrite"] == "yes" ? CONFIG_LOAD_REPLACE : CONFIG_LOAD_APPEND;
        bigdialog_message(page, config_load(overwrite, filename) == 1 ? "File loaded" : "Load failed");
    } else {
        page->Addf("<form method=\"POST\" action=\"load\">");
        // Must stand between the form tags, so that the token is submitted together with the file
        // name.
        interface_token_input(page, connection);
        page->Addf(
            "\n<table class=\"bigdialog\">\n"
            "<tr><td class=\"dialoghead\" colspan=\"2\">Load settings</td></tr>\n");
        filename_row(page);
        page->Addf(
            "<tr><td>Overwrite</td><td>Yes:<input type=\"radio\" name=\"overwrite\" value=\"yes\" checked> "
            "No:<input type=\"radio\" name=\"overwrite\" value=\"no\"></td></tr>\n"
            "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
            "</table>\n</form>\n");
    }
    page->Addf("</td></tr></table>\n");
}

void interface_page_save(Filebuf* page, CGIMap& form, CONNECTION_T* connection) {
    std::string filename = form["filename"];
    page->Addf("<table width=\"100%%\"><tr><td align=\"center\">\n");
    if (!filename.empty()) {
        std::string why;
        // `why` is filled in by the save and shown only on failure, under the message.
        if (config_save(filename, &why)) bigdialog_message(page, "File saved");
        else bigdialog_message(page, "Saved failed", why);
    } else {
        page->Addf("<form method=\"POST\" action=\"save\">");
        interface_token_input(page, connection);
        page->Addf(
            "\n<table class=\"bigdialog\">\n"
            "<tr><td class=\"dialoghead\" colspan=\"2\">Save settings</td></tr>\n");
        filename_row(page);
        page->Addf(
            "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
            "</table>\n</form>\n");
    }
    page->Addf("</td></tr></table>\n");
}

void interface_xml_send(CONNECTION_T* connection) {
    // The end of the document is the end of the connection: no length is
    // announced, and the header already says the connection closes.
    connection->keepalive = 0;
    HeaderPtr response(header_new());
    response->request_kind = HDR_RESPONSE;
    response->status_code = 200;
    header_text_set(&response->last_modified, http_date_text(documentsynctime.load()).c_str());
    header_text_set(&response->content_type, "text/xml");
    header_text_set(&response->cache_control, "no-cache");

    Filebuf body;
    {
        // Written as a save writes the file, so that a slave reads back
        // every value as it is here.
        std::lock_guard<std::mutex> guard(documentlock);
        // The shared document is rebuilt and then written out under one hold of the lock, so no
        // load or save can change it between the two steps. The block ends before anything is
        // sent, so a slow client doesn't keep the lock.
        config_xml_build();
        std::string text;
        if (config_document_text(*document, &text)) body.Add(text.data(), (unsigned)text.size());
    }
    LogEntry& log = connection->log_entry;
    log.status = 200;
    // Counts the document alone, without the header, and is known here because the body is
    // complete before the header goes out.
    log.size = body.size;
    log.mime = "text/xml";
    header_send(response.get(), connection, SIDE_CLIENT, SEND_CLIENT);
    http_send_body(connection, &body);
}
