// Loaded before every test file. The suite runs beside native builds and
// window tests on small machines: the find/waitFor helpers wait for the state
// they ask for, and their limit only bounds a test that would never get there.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 15000 });
