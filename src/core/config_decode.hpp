#pragma once
// Decoding of configuration trees into records: filled in with the configuration reader.
