import "./styles/base.css";
import "./styles/shared.css";
import "./styles/account.css";
import { bootstrapApp } from "./frame/bootstrap";

void bootstrapApp();
