// (The installation workflow is being completed in its own change; until then
// a request to install only reports that nothing was installed.)
#include "packages/install_workflow.hpp"

#include "bridge/coroutine_object.hpp"
#include "module/bindings.hpp"

#include "module/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/text.hpp"

namespace quastor {

Task<> handle_workbook_packages_install(nb::object workbook_id) {
    pyutil::arg_str(workbook_id, "handle_workbook_packages_install", "workbook_id");
    log().warning("Package installation is not available yet for " + pyutil::log_text(workbook_id));
    co_return;
}

void bind_package_workflow(nb::module_ &m) {
    m.def("handle_workbook_packages_install",
          bridge::coroutine_function(&handle_workbook_packages_install,
                                     "handle_workbook_packages_install"),
          pyutil::param("workbook_id"));
}

}  // namespace quastor
