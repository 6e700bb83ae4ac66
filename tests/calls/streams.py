"""A streaming function and the add-in's request that starts it, for the stream tests."""

TICKER = (
    "import time\n"
    "def count(n):\n"
    "    for i in range(n):\n"
    "        yield i * 10\n"
    "def forever():\n"
    "    i = 0\n"
    "    while True:\n"
    "        yield i\n"
    "        i += 1\n"
    "        time.sleep(0.01)\n"
)


def stream(request_id="s-1", module_name="ticker", function_name="count", **more):
    """An add-in "streaming_function_execution"; keys given as None are left out."""
    message = {"type": "streaming_function_execution", "request_id": request_id, "module_name": module_name,
               "function_name": function_name, "args": [3], **more}
    return {key: value for key, value in message.items() if value is not None}
