"""Side panels of the IDE main window."""
