// (The installation workflow is being completed in its own change; until then
// a request to install only reports that nothing was installed.)
#include "packages/install_workflow.hpp"

#include "module/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/text.hpp"

namespace quastor {

Task<> handle_workbook_packages_install(nb::object workbook_id) {
    pyutil::arg_str(workbook_id, "handle_workbook_packages_install", "workbook_id");
    log().warning("Package installation is not available yet for " + pyutil::log_text(workbook_id));
    co_return;
}

}  // namespace quastor
