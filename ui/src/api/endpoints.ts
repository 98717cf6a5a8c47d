import account from "../../../contracts/account_service.json";

/**
 * The account service's paths, every one a POST. They come from the table the services are built
 * from (contracts/account_service.json), so the page cannot ask for a path the services do not serve.
 */
export const Endpoints = {
  login: account.endpoints.login.path,
  register: account.endpoints.register.path,
  dashboardHome: account.endpoints.dashboard_home.path,
  logout: account.endpoints.logout.path,
} as const;

/** The body of a sign-in and of a registration: the contract's field names, each text. */
export type CredentialsBody = { [K in keyof typeof account.endpoints.login.request]: string };

/** The whole table, for the tests that hold the page and the services to it. */
export const accountContract = account;
