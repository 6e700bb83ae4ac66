"""The package services of the business layer, split by responsibility.

- names: checks of package names, versions and extras, and their canonical forms;
- pip_runner: pip as a child process (argument lists only), with its output as lines;
- package_cache: `PackageManager`, the per-user cache of installed packages;
- resolution: `DependencyResolver` and `PackageSpec`, pip's resolver in report mode.

`vexolt_master.business_layer.packages` and `.dependency_resolver` are the
names the broker imports; they re-export what it needs from here.
"""
