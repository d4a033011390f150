/*
 * Turns the job's record into an XML document and back, and holds the process's one copy of it. At
 * start-up load_init_data_file resets the shared record, opens the file and hands it to
 * parse_init_data_file, which clears the record again and fills it tag by tag. The plain fields go
 * through one chain of matchers, while preferences, host and proxy go to readers of their own.
 * write_init_data_file emits the same tags, so a new field needs a line in the writer, in the
 * reader and in clear. tamso_get_init_data hands out copies, and project_dir_path stands apart
 * from the record.
 */
#include "runtime/init_data.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/basics.h"
#include "support/errors.h"
#include "support/str.h"

APP_INIT_DATA runtime_init_data;

// Assigns field by field, so a field added to the struct keeps its old value here until it gets a
// line too. Texts are emptied by their first byte alone; the bytes after it stay, so they must be
// read as C strings.
void APP_INIT_DATA::clear() {
    major_version = minor_version = release = app_version = 0;
    app_name[0] = symstore[0] = acct_mgr_url[0] = 0;
    project_preferences.reset();
    userid = teamid = hostid = 0;
    user_name[0] = team_name[0] = project_dir[0] = tamso_dir[0] = 0;
    wu_name[0] = result_name[0] = authenticator[0] = 0;
    slot = client_pid = 0;
    user_total_credit = user_expavg_credit = 0;
    host_total_credit = host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear();
    proxy_info.clear();
    global_preferences.defaults();
    starting_elapsed_time = 0;
    using_sandbox = vm_extensions_disabled = false;
    rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = fraction_done_end = 0;
    gpu_type[0] = 0;
    // Unlike the 0 of a newly made record, -1 cannot be mistaken for the first device.
    gpu_device_num = gpu_opencl_dev_index = -1;
    gpu_usage = ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

int write_init_data_file(FILE* f, const APP_INIT_DATA& a) {
    fprintf(f,
            "<app_init_data>\n<major_version>%d</major_version>\n<minor_version>%d</minor_version>\n"
            "<release>%d</release>\n<app_version>%d</app_version>\n<userid>%d</userid>\n"
            "<teamid>%d</teamid>\n<hostid>%d</hostid>\n",
            a.major_version, a.minor_version, a.release, a.app_version, a.userid, a.teamid,
            a.hostid);
    if (a.app_name[0]) fprintf(f, "<app_name>%s</app_name>\n", a.app_name);
    if (a.symstore[0]) fprintf(f, "<symstore>%s</symstore>\n", a.symstore);
    if (a.acct_mgr_url[0]) fprintf(f, "<acct_mgr_url>%s</acct_mgr_url>\n", a.acct_mgr_url);
    // An empty text is left out like an absent one, so it comes back from the reader as absent.
    // The closing tag follows the text directly, with no line break added.
    if (a.project_preferences && !a.project_preferences->empty())
        fprintf(f, "<project_preferences>\n%s</project_preferences>\n", a.project_preferences->c_str());
    // Shared by both names. A name has at most 255 characters, so 2048 bytes leave room for eight
    // bytes per character once escaped.
    char buf[2048];
    if (a.team_name[0]) {
        escape_xml_text(a.team_name, buf, sizeof(buf));
        fprintf(f, "<team_name>%s</team_name>\n", buf);
    }
    if (a.user_name[0]) {
        escape_xml_text(a.user_name, buf, sizeof(buf));
        fprintf(f, "<user_name>%s</user_name>\n", buf);
    }
    if (a.project_dir[0]) fprintf(f, "<project_dir>%s</project_dir>\n", a.project_dir);
    if (a.tamso_dir[0]) fprintf(f, "<tamso_dir>%s</tamso_dir>\n", a.tamso_dir);
    if (a.authenticator[0]) fprintf(f, "<authenticator>%s</authenticator>\n", a.authenticator);
    if (a.wu_name[0]) fprintf(f, "<wu_name>%s</wu_name>\n", a.wu_name);
    if (a.result_name[0]) fprintf(f, "<result_name>%s</result_name>\n", a.result_name);
    // From here on the fields are written whatever their value, since 0 and -1 carry meaning for
    // some of them. Doubles go out with six decimals, so a fraction of 0.1234567 is read back as
    // 0.123457.
    fprintf(f, "<shm_key>%d</shm_key>\n", a.shm_key);
    // The format has no line break after vm_extensions_disabled; readers
    // take tags, not lines, so it stays as it always was.
    fprintf(f,
            "<slot>%d</slot>\n<client_pid>%d</client_pid>\n<wu_cpu_time>%f</wu_cpu_time>\n"
            "<starting_elapsed_time>%f</starting_elapsed_time>\n"
            "<using_sandbox>%d</using_sandbox>\n"
            "<vm_extensions_disabled>%d</vm_extensions_disabled>"
            "<user_total_credit>%f</user_total_credit>\n"
            "<user_expavg_credit>%f</user_expavg_credit>\n"
            "<host_total_credit>%f</host_total_credit>\n"
            "<host_expavg_credit>%f</host_expavg_credit>\n"
            "<resource_share_fraction>%f</resource_share_fraction>\n"
            "<checkpoint_period>%f</checkpoint_period>\n"
            "<fraction_done_start>%f</fraction_done_start>\n"
            "<fraction_done_end>%f</fraction_done_end>\n"
            "<gpu_type>%s</gpu_type>\n<gpu_device_num>%d</gpu_device_num>\n"
            "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n<gpu_usage>%f</gpu_usage>\n"
            "<ncpus>%f</ncpus>\n<rsc_fpops_est>%f</rsc_fpops_est>\n"
            "<rsc_fpops_bound>%f</rsc_fpops_bound>\n<rsc_memory_bound>%f</rsc_memory_bound>\n"
            "<rsc_disk_bound>%f</rsc_disk_bound>\n"
            "<computation_deadline>%f</computation_deadline>\n"
            "<vbox_window>%d</vbox_window>\n",
            a.slot, a.client_pid, a.wu_cpu_time, a.starting_elapsed_time, a.using_sandbox ? 1 : 0,
            a.vm_extensions_disabled ? 1 : 0, a.user_total_credit, a.user_expavg_credit,
            a.host_total_credit, a.host_expavg_credit, a.resource_share_fraction,
            a.checkpoint_period, a.fraction_done_start, a.fraction_done_end, a.gpu_type,
            a.gpu_device_num, a.gpu_opencl_dev_index, a.gpu_usage, a.ncpus, a.rsc_fpops_est,
            a.rsc_fpops_bound, a.rsc_memory_bound, a.rsc_disk_bound, a.computation_deadline,
            a.vbox_window ? 1 : 0);
    // The nested records write themselves through a stream laid over the same f, between the plain
    // fields above and the end tag below.
    IO_STREAM out;
    out.attach_file(f);
    a.host_info.write(out, true, true);
    a.proxy_info.write(out);
    a.global_preferences.write(out);
    fprintf(f, "</app_init_data>\n");
    return 0;
}

// The names were escaped once more by the writer than the scanner undoes.
static bool parse_escaped_name(XML_SCANNER& xp, const char* name, char* buf, int len) {
    // This runs for tags that are not the name as well, so the early return matters: without it a
    // later tag would unescape a name already read a second time and change one that holds a
    // literal escape sequence.
    if (!xp.parse_str(name, buf, len)) return false;
    unescape_xml_text(buf);
    return true;
}

// The plain fields; true when the current tag was one of them.
static bool parse_scalar(XML_SCANNER& xp, APP_INIT_DATA& a) {
    // The chain stops at the first field that takes the tag, and is false only when none of them
    // does, which the caller uses to skip an unknown element. The sizes are right because the
    // texts are arrays inside the struct; for a pointer member sizeof would give the pointer's
    // size.
    return xp.parse_int("major_version", a.major_version) ||
           xp.parse_int("minor_version", a.minor_version) ||
           xp.parse_int("release", a.release) ||
           xp.parse_int("app_version", a.app_version) ||
           xp.parse_str("app_name", a.app_name, sizeof(a.app_name)) ||
           xp.parse_str("symstore", a.symstore, sizeof(a.symstore)) ||
           xp.parse_str("acct_mgr_url", a.acct_mgr_url, sizeof(a.acct_mgr_url)) ||
           xp.parse_int("userid", a.userid) ||
           xp.parse_int("teamid", a.teamid) ||
           xp.parse_int("hostid", a.hostid) ||
           parse_escaped_name(xp, "user_name", a.user_name, sizeof(a.user_name)) ||
           parse_escaped_name(xp, "team_name", a.team_name, sizeof(a.team_name)) ||
           xp.parse_str("project_dir", a.project_dir, sizeof(a.project_dir)) ||
           xp.parse_str("tamso_dir", a.tamso_dir, sizeof(a.tamso_dir)) ||
           xp.parse_str("authenticator", a.authenticator, sizeof(a.authenticator)) ||
           xp.parse_str("wu_name", a.wu_name, sizeof(a.wu_name)) ||
           xp.parse_str("result_name", a.result_name, sizeof(a.result_name)) ||
           xp.parse_int("shm_key", a.shm_key) ||
           xp.parse_int("slot", a.slot) ||
           xp.parse_int("client_pid", a.client_pid) ||
           xp.parse_double("user_total_credit", a.user_total_credit) ||
           xp.parse_double("user_expavg_credit", a.user_expavg_credit) ||
           xp.parse_double("host_total_credit", a.host_total_credit) ||
           xp.parse_double("host_expavg_credit", a.host_expavg_credit) ||
           xp.parse_double("resource_share_fraction", a.resource_share_fraction) ||
           xp.parse_double("rsc_fpops_est", a.rsc_fpops_est) ||
           xp.parse_double("rsc_fpops_bound", a.rsc_fpops_bound) ||
           xp.parse_double("rsc_memory_bound", a.rsc_memory_bound) ||
           xp.parse_double("rsc_disk_bound", a.rsc_disk_bound) ||
           xp.parse_double("computation_deadline", a.computation_deadline) ||
           xp.parse_double("wu_cpu_time", a.wu_cpu_time) ||
           xp.parse_double("starting_elapsed_time", a.starting_elapsed_time) ||
           xp.parse_bool("using_sandbox", a.using_sandbox) ||
           xp.parse_bool("vm_extensions_disabled", a.vm_extensions_disabled) ||
           xp.parse_double("checkpoint_period", a.checkpoint_period) ||
           xp.parse_str("gpu_type", a.gpu_type, sizeof(a.gpu_type)) ||
           xp.parse_int("gpu_device_num", a.gpu_device_num) ||
           xp.parse_int("gpu_opencl_dev_index", a.gpu_opencl_dev_index) ||
           xp.parse_double("gpu_usage", a.gpu_usage) ||
           xp.parse_double("ncpus", a.ncpus) ||
           xp.parse_double("fraction_done_start", a.fraction_done_start) ||
           xp.parse_double("fraction_done_end", a.fraction_done_end) ||
           xp.parse_bool("vbox_window", a.vbox_window);
}

// The element kept whole as raw text; a later one replaces an earlier one.
static int capture_project_preferences(FILE* f, APP_INIT_DATA& a) {
    char* text = nullptr;
    // Reads from f itself, not through the scanner, which has just consumed the opening tag. On
    // failure the record keeps whatever text it had.
    int retval = capture_element(f, "project_preferences", &text);
    if (retval) return retval;
    a.project_preferences = text;
    // The assignment above made a copy, so the captured buffer can go.
    free(text);
    return 0;
}

// The end tag is the one way to success; input that ends before it is a syntax error, even though
// the fields read so far stay in the record. The caller keeps f and closes it.
int parse_init_data_file(FILE* f, APP_INIT_DATA& a) {
    IO_STREAM in;
    in.attach_file(f);
    XML_SCANNER xp(&in);
    // Checked before the record is cleared, so a file with another root leaves it as it was.
    if (!xp.check_root_tag("app_init_data")) {
        tamso_bare_message("no start tag in app init data\n");
        return ERR_XML_SYNTAX;
    }
    a.clear();
    a.fraction_done_start = 0;
    // A file without the fraction tags thus describes a job that covers the whole range, 0 to 1;
    // clear alone would leave the end at 0.
    a.fraction_done_end = 1.0;
    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            tamso_bare_message("unexpected text in init_data.xml: %s\n", xp.tag);
            continue;
        }
        if (xp.tag_is("/app_init_data")) return 0;
        int retval = 0;
        if (xp.tag_is("project_preferences")) {
            retval = capture_project_preferences(f, a);
        } else if (xp.tag_is("global_preferences")) {
            // The parser asks for both, but neither is looked at afterwards.
            bool found_venue = false;
            GLOBAL_PREFS_MASK mask;
            retval = a.global_preferences.parse(xp, "", found_venue, mask);
        } else if (xp.tag_is("host_info")) {
            a.host_info.parse(xp, false);
        } else if (xp.tag_is("proxy_info")) {
            a.proxy_info.parse(xp);
        } else if (!parse_scalar(xp, a)) {
            // An unknown element is passed over whole instead of failing the read, so a document
            // with additional fields still loads.
            xp.skip_element(xp.tag, false, "parse_init_data_file");
        }
        // Only the two preference branches set retval, so only they can end the loop early.
        if (retval) return retval;
    }
    tamso_bare_message("parse_init_data_file: no end tag\n");
    return ERR_XML_SYNTAX;
}

int load_init_data_file() {
    APP_INIT_DATA& a = runtime_init_data;
    a.clear();
    // Holds for a run without a usable file. Once the parser has found the root tag it clears the
    // record again, and the period is then the file's, or 0 if it gives none.
    a.checkpoint_period = 300.0;
    // A missing file and one that cannot be opened both end up as null, and so share the message
    // and ERR_FOPEN.
    FILE* f = tamso_file_exists(INIT_DATA_FILE) ? tamso_fopen(INIT_DATA_FILE, "r") : nullptr;
    if (!f) {
        tamso_message("Can't open init data file - running in standalone mode\n");
        return ERR_FOPEN;
    }
    int retval = parse_init_data_file(f, a);
    // Closed before the result is examined, so both outcomes release the file.
    fclose(f);
    if (retval) {
        tamso_message("Can't parse init data file - running in standalone mode\n");
        return retval;
    }
    return 0;
}

// Returns 0 even when loading failed or has not happened, so the result does not tell whether the
// job runs standalone.
int tamso_get_init_data(APP_INIT_DATA& out) {
    out = runtime_init_data;
    return 0;
}

int project_dir_path(const char* project_url, char* out) {
    // The name is cut to 255 characters, so a long URL cannot overrun out.
    std::string name(strlen(project_url) + 1, '\0');
    // The buffer has room for a name as long as the URL, with its terminator.
    url_to_dir_name(project_url, name.data());
    char dir[256];
    strlcpy(dir, name.c_str(), sizeof(dir));
    // At most 9 characters for the prefix and slash plus 255 for the name, 264 in all, or 265
    // bytes with the terminator; this stays within the 266 asked of the caller.
    return sprintf(out, "%s/%s", "projects", dir);
}
